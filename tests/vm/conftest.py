import pytest

import vm


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    # A failed check shows what the guest and the daemon were saying (VmError carries it already).
    outcome = yield
    report = outcome.get_result()
    guest = vm.active_guest()
    if report.failed and guest is not None:
        if call.excinfo is None or not call.excinfo.errisinstance(vm.VmError):
            report.sections.append(("test bed", guest.report()))
