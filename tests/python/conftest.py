"""The Python suite under CTest: each file is one CTest test. A test skipped for a missing
dependency makes its file's run end with status 77, which CTest counts as skipped, so that
a missing dependency is never reported as a pass."""

import pytest

_skipped = []


def pytest_runtest_logreport(report):
    if report.skipped:
        _skipped.append(report.nodeid)


@pytest.hookimpl(trylast=True)
def pytest_sessionfinish(session, exitstatus):
    if exitstatus == 0 and _skipped:
        session.exitstatus = 77
