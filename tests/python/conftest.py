import pytest
import vyr


@pytest.fixture
def trade():
    return vyr.TradeResult(10, 20, 100.0, 110.0, "long", 9.5, 9.5, vyr.ExitReason.TakeProfit, 1.0, 1.0, 0.5)
