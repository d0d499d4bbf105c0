"""Hostile header records: text forms computed while the record changes."""

from vendra.amazon_rufus.services.relay_pass import RufusRelayPassProvider


class ClearsOwner:
    """A header value whose text form empties the record that holds it."""

    def __init__(self, owner):
        self.owner = owner

    def __str__(self):
        self.owner.clear()
        return "x"


def test_header_record_emptied_while_read_does_not_crash():
    provider = RufusRelayPassProvider(browser_state_store=object())
    for n in range(3):
        headers = {}
        headers["name-" + str(n) * 40] = ClearsOwner(headers)
        headers["other-" + "z" * 40] = "v"
        value = {"url": "u", "headers": headers, "cookies": "c", "payload_template": {}}
        result = provider._normalize_curl_data(value)
        assert result["headers"]["name-" + str(n) * 40] == "x"
