# Runs the hook: the compiled helper (a millisecond) where the app installed one, else the
# same rules in Python. Either way the agent's input is read here and nothing but a
# permission decision is printed.
VESTIBROOK_HELPER=__VESTIBROOK_HELPER_SH__
VESTIBROOK_RUNTIME_DIR=__VESTIBROOK_RUNTIME_DIR_SH__
vestibrook_hook() {
    if [ -x "$VESTIBROOK_HELPER" ]; then
        exec "$VESTIBROOK_HELPER" "$@" --runtime-dir "$VESTIBROOK_RUNTIME_DIR"
    fi
    local program
    IFS= read -r -d '' program <<'VESTIBROOK_PY_END' || true
# @VESTIBROOK_HOOKLIB@
try:
    run(sys.argv[1:])
except Exception:
    pass  # whatever goes wrong, the agent goes on as if no hook were installed
VESTIBROOK_PY_END
    # In place of the shell, so that an agent stopping its hook stops the wait too.
    exec python3 -c "$program" "$@" 2>/dev/null
}
