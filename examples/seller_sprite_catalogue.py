"""Seller Sprite catalogue, login accounts and remote tools, on bundled sample data.

The Seller Sprite client, the integration-account backend and the remote MCP
server are small in-process stand-ins here: nothing reaches the network.
"""

from __future__ import annotations

import asyncio
import json
from pathlib import Path

from vendra.mcp.context import reset_mcp_request_headers, set_mcp_request_headers
from vendra.seller_sprite.accounts import SellerSpriteAccountProvider
from vendra.seller_sprite.api.categories import SellerSpriteCategoryResolver
from vendra.seller_sprite.config import SellerSpriteSettings
from vendra.seller_sprite.domain.exceptions import SellerSpriteConfigError
from vendra.seller_sprite.tool_bridge import SellerSpriteToolBridge
from vendra.shared.integration_accounts import IntegrationAccount, IntegrationAccountBundle

SAMPLES = Path(__file__).resolve().parent / "data" / "seller_sprite_catalogue" / "category_nodes.json"


class SampleSellerSpriteClient:
    """Searches the bundled node list the way the site does: by a piece of the label path."""

    def __init__(self, nodes: list[dict]) -> None:
        self.nodes = nodes
        self.queries = 0

    async def category_nodes(self, *, market_id, table, node_id_path, node_label_path):
        self.queries += 1
        await asyncio.sleep(0)
        wanted = " ".join(node_label_path.replace("：", ":").split()).replace(" :", ":").replace(": ", ":").casefold()
        found = [n for n in self.nodes if wanted in n["nodeLabelPath"].casefold()]
        return {"code": "OK", "data": {"items": found}}


async def resolve_categories() -> None:
    client = SampleSellerSpriteClient(json.loads(SAMPLES.read_text(encoding="utf-8"))["nodes"])
    resolver = SellerSpriteCategoryResolver(client)
    params = {
        "keyword": "mug",
        "category": "home & kitchen ： kitchen & dining, Coffee Mugs, 1055398:284507, Coffee Mugs",
        "month": "2024-05",
    }
    resolved = await resolver.resolve_params(params=params, scenario="keyword-mining", site="US", period="2024-05")
    print("resolved:", resolved)
    survey = await resolver.resolve_params(
        params={"nodeIdPaths": "Coffee Mugs"}, scenario="niche-survey", site="US", period="2024-05"
    )
    print("niche survey:", survey)
    print("client queries:", client.queries, "(repeats come from the resolver's cache)")
    for text in ("Mugs", "Tea Pots"):  # several candidates; none
        try:
            await resolver.resolve(text, market=1, table="202405")
        except SellerSpriteConfigError as exc:
            print("error:", exc)


class SampleIntegrationAccounts:
    def get_accounts(self, system: str) -> IntegrationAccountBundle:
        return IntegrationAccountBundle(
            system=system,
            accounts=[
                IntegrationAccount(name="team", username="team@example.com", password="sample-password"),
                IntegrationAccount(name="backup", username="backup@example.com", password=""),
            ],
            default_account="team",
        )


def choose_account() -> None:
    # As the MCP server does per request: the caller's API key names whose
    # integration accounts these are (the memo keeps them per caller).
    token = set_mcp_request_headers({"X-MCP-API-Key": "sample-api-key"})
    try:
        settings = SellerSpriteSettings(account_name="team", username="env@example.com", password="env-pass")
        provider = SellerSpriteAccountProvider(settings, SampleIntegrationAccounts())
        print("default account:", provider.get_default())
        print("listing:", provider.list_public())
    finally:
        reset_mcp_request_headers(token)


class SampleRemoteServer:
    def call_tool(self, name: str, arguments: dict) -> dict | None:
        if name == "seller_sprite_run":
            return {"job_id": "job-42", "status": "queued", "received": sorted(arguments)}
        if name == "seller_sprite_job_status":
            return {"job_id": arguments["job_id"], "status": "done"}
        if name == "seller_sprite_export":
            return {"job_id": arguments["job_id"], "file": "exports/job-42.xlsx"}
        return {"tool": name}


class SampleAuth:
    def get_session(self, system: str) -> str | None:
        return "sample-session"


def run_remote_tools() -> None:
    server = SampleRemoteServer()
    bridge = SellerSpriteToolBridge(remote_client_factory=lambda config: server, auth_client=SampleAuth())
    print("scenarios:", bridge.scenarios())
    started = bridge.run(
        scenario="keyword-mining", site="US", period="2024-05", params={"keyword": "mug"},
        page_size=50.0, export_format="xlsx", output_dir=None, job_id=None,
    )
    print("run:", started)
    print("status:", bridge.job_status(started["job_id"]))
    print("export:", bridge.export(started["job_id"]))


if __name__ == "__main__":
    asyncio.run(resolve_categories())
    choose_account()
    run_remote_tools()
