"""Address slots and rules: the byte layouts the library and the driver read."""

import pytest

import zorvapi


@pytest.mark.parametrize("address, slot_hex", [
    (("127.0.0.1", 8080), "0200" "1f90" "7f000001" + "00" * 20),
    (("::1", 443), "1700" "01bb" "00000000" + "00" * 15 + "01" + "00000000"),
    (("fe80::1", 53, 0, 7), "1700" "0035" "00000000" "fe80" + "00" * 13 + "01" + "07000000"),
])
def test_addresses_and_slots_convert_both_ways(address, slot_hex):
    slot = zorvapi.slot_from_address(address)
    assert slot.hex() == slot_hex
    assert zorvapi.address_from_slot(slot) == address[:2]


@pytest.mark.parametrize("bad", [("127.0.0.1", 65536), ("not an address", 1), b"short"])
def test_bad_addresses_are_refused(bad):
    with pytest.raises(ValueError):
        zorvapi.slot_from_address(bad)


def test_a_rule_has_the_drivers_layout():
    raw = zorvapi.Rule(action=zorvapi.BLOCK, protocol=6, remote="10.1.0.0/16", remote_port=443).to_bytes()
    assert len(raw) == 83
    assert raw[0] == 6
    assert raw[42:46] == bytes([10, 1, 0, 0]) and raw[58:62] == bytes([255, 255, 0, 0])
    assert raw[74:76] == (443).to_bytes(2, "big")
    assert raw[76:80] == zorvapi.BLOCK.to_bytes(4, "little")
    assert raw[8:42] == bytes(34)  # local side: any
