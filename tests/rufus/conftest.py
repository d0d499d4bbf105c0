import pytest

from vendra.amazon_rufus.services.copy_reader import RufusCopyReader


@pytest.fixture
def reader():
    return RufusCopyReader()
