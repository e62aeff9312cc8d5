"""The `timed` mark: tests that bound how long something takes (a deadline, a
Ctrl-C, a ping answered beside a load, a long input read in time). `make
test` runs the others on several workers first, then these one at a time, so
that no bound is measured beside other tests' load."""
import pytest

# Files whose every test is timed.
TIMED_FILES = {
    "test_bounded_work.py", "test_deep_and_odd_inputs.py", "test_fuzz.py", "test_limits.py",
    "test_mcp_client_gone.py", "test_mcp_hostile.py", "test_mcp_hostile_bounds.py", "test_mcp_load.py",
    "test_mcp_races.py", "test_mcp_replies.py", "test_mcp_stdio.py", "test_mcp_transport.py",
    "test_stops_end_the_work.py",
}


def pytest_configure(config):
    config.addinivalue_line("markers", "timed: bounds how long something takes; run apart, one at a time")
    config.addinivalue_line("markers", "served: a timed test of an MCP server's answers under load (the "
                                       "sanitizer pass leaves these to the plain build)")


def pytest_collection_modifyitems(items):
    for item in items:
        if item.path.name in TIMED_FILES:
            item.add_marker(pytest.mark.timed)
            if item.path.name.startswith("test_mcp_"):
                item.add_marker(pytest.mark.served)


@pytest.hookimpl(optionalhook=True)  # pytest without xdist runs the suite too
def pytest_xdist_auto_num_workers(config):
    # -n auto: the cores this process may use, at most 4 (each solve may use several threads)
    import os
    return max(1, min(4, len(os.sched_getaffinity(0))))
