"""The ctest_skips plugin that every pytest entry of ctest runs with: a file with a skipped test
exits 77 (ctest's SKIP_RETURN_CODE, "Skipped"), unless a test failed."""

import os
import subprocess
import sys

import pytest

import ctest_skips

PASS = "def test_passes():\n    pass\n"
SKIP = "import pytest\n\ndef test_skips():\n    pytest.skip('not here')\n"
FIXTURE_SKIP = ("import pytest\n\n@pytest.fixture\ndef bed():\n    pytest.skip('no bed')\n\n"
                "def test_in_bed(bed):\n    pass\n")
FAIL = "def test_fails():\n    assert False\n"


@pytest.mark.parametrize("body, code", [
    (PASS, 0),
    (PASS + SKIP, ctest_skips.SKIPPED_EXIT),
    (SKIP, ctest_skips.SKIPPED_EXIT),
    (PASS + FIXTURE_SKIP, ctest_skips.SKIPPED_EXIT),
    (SKIP + FAIL, 1),
], ids=["all_pass", "one_skipped", "all_skipped", "skipped_by_fixture", "failure_wins"])
def test_exit_code(tmp_path, body, code):
    (tmp_path / "test_case.py").write_text(body)
    env = dict(os.environ, PYTHONPATH=os.path.dirname(ctest_skips.__file__))
    run = subprocess.run([sys.executable, "-m", "pytest", "-q", "-rs", "-p", "no:cacheprovider",
                          "-p", "ctest_skips", str(tmp_path / "test_case.py")],
                         cwd=tmp_path, env=env, capture_output=True, text=True, timeout=120)
    assert run.returncode == code, run.stdout + run.stderr
