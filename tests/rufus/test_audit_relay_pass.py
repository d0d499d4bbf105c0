"""Hostile header records: text forms computed while the record changes."""

from vendra.amazon_rufus.services.relay_pass import RufusRelayPassProvider


class ClearsOwner:
    """A header value whose text form empties the record that holds it."""

    def __init__(self, owner):
        self.owner = owner

    def __str__(self):
        self.owner.clear()
        return "x"


def python_text_map(headers):
    return {str(key): str(value) for key, value in headers.items()}


def test_header_record_emptied_while_read_does_not_crash():
    # The record ends the read as the Python loop over its items() ends it.
    provider = RufusRelayPassProvider(browser_state_store=object())
    for n in range(3):
        outcomes = []
        for read in (lambda h: provider._normalize_curl_data(
                         {"url": "u", "headers": h, "cookies": "c", "payload_template": {}}),
                     python_text_map):
            headers = {}
            headers["name-" + str(n) * 40] = ClearsOwner(headers)
            headers["other-" + "z" * 40] = "v"
            try:
                read(headers)
            except RuntimeError as error:
                outcomes.append(str(error))
        assert outcomes == ["dictionary changed size during iteration"] * 2
