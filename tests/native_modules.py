"""The dotted names of the native modules, for tests that go over them all."""

MODULES = [
    "vendra.seller_sprite_legacy.scraping.scraper",
    "vendra.seller_sprite.api.niche_survey",
    "vendra.seller_sprite.api.categories",
    "vendra.seller_sprite.accounts",
    "vendra.seller_sprite.tool_bridge",
    "vendra.keepa.time",
    "vendra.keepa.query_digest",
    "vendra.keepa.export.xlsx",
    "vendra.auth.storage.key_locker",
    "vendra.mcp.token_memo",
    "vendra.xiyou.pass_broker",
    "vendra.asin_data.services.sheet_links",
    "vendra.amazon_rufus.services.copy_reader",
    "vendra.amazon_rufus.services.relay_pass",
    "vendra.skills.packaging",
]
