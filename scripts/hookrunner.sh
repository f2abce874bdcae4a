# Runs the hook with the arguments above: the compiled helper where the app installed one,
# else the same rules in Python. The shell execs the helper before it reads any further,
# so the Python text below costs nothing when it is not needed. Either way the agent's
# input is read by the program that replaces this shell, and nothing but the agent's
# answer (a permission decision, the user's status line) is printed.
VESTIBROOK_HELPER=__VESTIBROOK_HELPER_SH__
[ -x "$VESTIBROOK_HELPER" ] && exec "$VESTIBROOK_HELPER" "$@" --runtime-dir __VESTIBROOK_RUNTIME_DIR_SH__
VESTIBROOK_PY=$(cat <<'VESTIBROOK_PY_END'
# @VESTIBROOK_HOOKLIB@
try:
    status = run(sys.argv[1:])
except Exception:
    status = 0  # whatever goes wrong, the agent goes on as if no hook were installed
sys.exit(status)
VESTIBROOK_PY_END
)
# In place of the shell, so that an agent stopping its hook stops the wait too. The program
# needs only the standard library (-S skips the site packages, slow to load on some machines).
exec python3 -S -c "$VESTIBROOK_PY" "$@" 2>/dev/null
