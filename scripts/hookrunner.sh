# Runs the hook with the arguments above: the compiled helper where the app installed one,
# else the same rules in Python. The helper is started before bash reads any further, so
# the Python text below costs nothing when it is not needed. Either way the agent's input
# is read by the program that replaces this shell, and nothing but a permission decision
# is printed.
VESTIBROOK_HELPER=__VESTIBROOK_HELPER_SH__
VESTIBROOK_RUNTIME_DIR=__VESTIBROOK_RUNTIME_DIR_SH__
if [ -x "$VESTIBROOK_HELPER" ]; then
    exec "$VESTIBROOK_HELPER" "${VESTIBROOK_ARGS[@]}" --runtime-dir "$VESTIBROOK_RUNTIME_DIR"
fi
IFS= read -r -d '' VESTIBROOK_PY <<'VESTIBROOK_PY_END' || true
# @VESTIBROOK_HOOKLIB@
try:
    run(sys.argv[1:])
except Exception:
    pass  # whatever goes wrong, the agent goes on as if no hook were installed
VESTIBROOK_PY_END
# In place of the shell, so that an agent stopping its hook stops the wait too. The program
# needs only the standard library (-S skips the site packages, slow to load on some machines).
exec python3 -S -c "$VESTIBROOK_PY" "${VESTIBROOK_ARGS[@]}" 2>/dev/null
