"""Tells whether a Seller Sprite page shows a captcha."""

from __future__ import annotations

from typing import Any

# Markers of the site's slider and image captchas.
CAPTCHA_SELECTORS = (
    ".captcha-box",
    "#captcha",
    "iframe[src*='captcha']",
    "[class*='slide-verify']",
)


class SellerSpriteCaptchaDetector:
    async def detect(self, page: Any) -> bool:
        if "captcha" in str(page.url).lower():
            return True
        for selector in CAPTCHA_SELECTORS:
            try:
                if await page.locator(selector).first.is_visible():
                    return True
            except Exception:
                continue
        return False
