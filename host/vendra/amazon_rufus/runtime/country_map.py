"""Amazon storefronts that Rufus serves, by marketplace code."""

from __future__ import annotations

from dataclasses import dataclass

from vendra.amazon_rufus.domain.exceptions import UnsupportedRufusCountryError


@dataclass(frozen=True)
class RufusMarketplace:
    country: str
    domain: str

    @property
    def base_url(self) -> str:
        return f"https://www.{self.domain}"

    @property
    def streaming_url(self) -> str:
        return f"{self.base_url}/rufus/cl/streaming"


_MARKETPLACES: dict[str, RufusMarketplace] = {
    code: RufusMarketplace(code, domain)
    for code, domain in (
        ("US", "amazon.com"),
        ("CA", "amazon.ca"),
        ("MX", "amazon.com.mx"),
        ("BR", "amazon.com.br"),
        ("UK", "amazon.co.uk"),
        ("GB", "amazon.co.uk"),
        ("DE", "amazon.de"),
        ("FR", "amazon.fr"),
        ("IT", "amazon.it"),
        ("ES", "amazon.es"),
        ("IN", "amazon.in"),
        ("JP", "amazon.co.jp"),
        ("AU", "amazon.com.au"),
        ("AE", "amazon.ae"),
    )
}


def resolve_marketplace(country: str) -> RufusMarketplace:
    code = (country or "").strip().upper()
    try:
        return _MARKETPLACES[code]
    except KeyError:
        raise UnsupportedRufusCountryError(f"Rufus 暂不支持站点: {country}") from None


def supported_countries() -> list[str]:
    return sorted(_MARKETPLACES)
