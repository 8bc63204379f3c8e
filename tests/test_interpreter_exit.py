"""The interpreter's exit while done-callbacks run on the runtime's threads: before its teardown
no runtime thread begins Python again, and the exit waits a short while for the callbacks under
way, so it neither crashes nor hangs, and it keeps the program's own status, even with a
callback that never ends."""

import pytest

import exit_scripts

EXIT_BOUND = 0.5   # how long the exit waits for callbacks under way
PROMPTLY = 3.0     # what an exit with a held callback may take in all
BURST_EXITS = 20   # bench/exit_check.py makes a thousand


@pytest.mark.timeout(60)
@pytest.mark.parametrize("ending", exit_scripts.ENDINGS)
@pytest.mark.parametrize("held", exit_scripts.HELD)
def test_an_exit_with_a_callback_held_for_good_is_prompt_and_keeps_its_status(held, ending):
    ended = exit_scripts.run(exit_scripts.held_callback(held, ending), timeout=30)
    assert ended.status is not None, f"the exit hung: {ended.err}"
    assert ended.status == exit_scripts.ENDINGS[ending][1], ended.err
    assert ended.exit_took() < PROMPTLY
    if ending == "uncaught exception":
        assert "RuntimeError: the program ends here" in ended.err


@pytest.mark.timeout(60)
def test_the_exit_waits_for_a_callback_under_way_and_begins_no_other():
    ended = exit_scripts.run(exit_scripts.UNDER_WAY, timeout=30)
    assert ended.status == 5, ended.err
    assert "first ended" in ended.out, "the exit did not wait for the callback under way"
    assert "second began" not in ended.out, "a callback began after the exit did"


@pytest.mark.timeout(300)
def test_exits_in_the_middle_of_a_burst_of_callbacks_neither_crash_nor_hang():
    failures = []
    for seed in range(BURST_EXITS):
        ended = exit_scripts.run(exit_scripts.burst(seed), timeout=30)
        if ended.status != 5:
            failures.append((seed, ended.status, ended.err[-2000:]))
    assert not failures, f"{len(failures)} of {BURST_EXITS} exits went wrong (None: hung), first: {failures[0]}"
