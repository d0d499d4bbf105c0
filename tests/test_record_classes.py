"""Record classes built by the core's dataclass helper belong to their module."""

import dataclasses
import importlib
import pickle

import pytest

RECORDS = [
    ("vendra.seller_sprite.api.categories", "CategoryNode"),
    ("vendra.seller_sprite.accounts", "SellerSpriteAccount"),
    ("vendra.asin_data.services.sheet_links", "AsinReportFile"),
    ("vendra.keepa.export.xlsx", "ExportColumn"),
    ("vendra.keepa.query_digest", "CurrencyConfig"),
    ("vendra.keepa.query_digest", "FormattedSearchInsightsExport"),
    ("vendra.amazon_rufus.services.relay_pass", "RufusSecret"),
]


@pytest.mark.parametrize("module_name, name", RECORDS)
def test_record_class_names_its_module(module_name, name):
    # Made at load from C, where no calling Python frame can lend its module.
    cls = getattr(importlib.import_module(module_name), name)
    assert dataclasses.is_dataclass(cls)
    assert (cls.__module__, cls.__qualname__) == (module_name, name)
    assert pickle.loads(pickle.dumps(cls)) is cls
