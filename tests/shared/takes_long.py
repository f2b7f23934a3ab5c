"""Marks a test that takes long, mostly on one core: CTest starts such tests before the others
(the test lister gives them a cost), so that none is left running alone at the end of a run
while the other cores idle, as it was in CI's roots, where CTest has no times of earlier runs."""


def takes_long(test):
    test.takes_long = True
    return test
