"""A pytest plugin (`-p ctest_skips`): a run in which a test was skipped and none failed exits
with SKIPPED_EXIT, so that ctest, given it as SKIP_RETURN_CODE, lists the file as skipped
instead of passed. The reasons are in the output (`-rs`)."""

SKIPPED_EXIT = 77


def pytest_sessionfinish(session, exitstatus):
    reporter = session.config.pluginmanager.get_plugin("terminalreporter")
    if exitstatus == 0 and reporter is not None and reporter.stats.get("skipped"):
        session.exitstatus = SKIPPED_EXIT
