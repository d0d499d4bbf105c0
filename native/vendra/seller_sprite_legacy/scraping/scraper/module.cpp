/*
 * Builds the SellerSpriteScraper Python class when the module is imported. First it sets up
 * coroutine support and binds names from the host Python modules that the methods later read
 * through host(). It then creates the class from the namespace of constants built in
 * class_namespace. Each area's register_* function attaches its methods to that same class object.
 * Finally the class is published as a module attribute.
 */
#include "scraper.hpp"
#include "core/module.hpp"

namespace py = pybind11;

namespace scraper {

// The website's one https origin; the page addresses and the domain that
// selects trend-drawer responses are derived from it, and tests repoint the
// collector by overriding these class attributes.
constexpr const char* kOrigin = "https://www.sellersprite.com";
constexpr const char* kDomain = "sellersprite.com";

py::dict class_namespace() {
  std::string origin = kOrigin;
  // Keyed by lowercase site code, with thirteen entries.
  py::dict site_labels = vcore::dict_of({
      {"us", py::str("美国站")}, {"jp", py::str("日本站")},   {"uk", py::str("英国站")},
      {"de", py::str("德国站")}, {"fr", py::str("法国站")},   {"it", py::str("意大利站")},
      {"es", py::str("西班牙站")}, {"ca", py::str("加拿大站")}, {"mx", py::str("墨西哥站")},
      {"in", py::str("印度站")}, {"br", py::str("巴西站")},   {"au", py::str("澳洲站")},
      {"ae", py::str("阿联酋")},
  });
  py::dict trend_tabs = vcore::dict_of({
      {"search", py::str("搜索趋势")},
      {"google", py::str("Google Trends")},
      {"aba", py::str("ABA集中度")},
      {"ppc", py::str("PPC竞价")},
      {"market", py::str("市场分析")},
  });
  py::dict ns;
  ns["__doc__"] = py::str("基于 Playwright 的卖家精灵采集器。");
  ns["SELLER_SPRITE_ORIGIN"] = py::str(origin);
  ns["SELLER_SPRITE_DOMAIN"] = py::str(kDomain);
  ns["KEYWORD_MINING_URL"] = py::str(origin + "/v3/keyword-miner");
  ns["KEYWORD_REVERSE_URL"] = py::str(origin + "/v3/keyword-reverse");
  ns["LOGIN_URL"] = py::str(origin + "/w/user/login?callback=/v3/keyword-miner");
  // 120000 ms is 120 s. DEFAULT_WAIT_MS (3000 ms) is both the settle pause and the fallback budget
  // in _wait_for_payloads.
  ns["DEFAULT_TIMEOUT_MS"] = py::int_(120000);
  ns["DEFAULT_WAIT_MS"] = py::int_(3000);
  ns["SITE_LABELS"] = site_labels;
  ns["PERIOD_LABELS"] = vcore::dict_of({{"30d", py::str("最近30天")}});
  ns["TREND_TABS"] = trend_tabs;
  ns["TREND_ARCHIVE_SELECTOR"] = py::str("#search-anlysis-drawer-echarts-trends");
  return ns;
}

}  // namespace scraper

// The host names are bound before the class is created and its methods registered, so host() can
// find them when the methods run.
VENDRA_MODULE(m) {
  vcore::init_coro(m);
  vcore::bind_host(m, "vendra.config", {"CONFIG_DIR"});
  vcore::bind_host(m, "vendra.seller_sprite_legacy.domain.exceptions",
                   {"SellerSpriteCaptchaRequiredError", "SellerSpriteDependencyError",
                    "SellerSpriteLoginRequiredError"});
  vcore::bind_host(m, "vendra.seller_sprite_legacy.domain.models", {"SellerSpriteCollectOptions"});
  vcore::bind_host(m, "vendra.seller_sprite_legacy.scraping.api_recorder",
                   {"SellerSpriteApiRecorder"});
  vcore::bind_host(m, "vendra.seller_sprite_legacy.scraping.archiver", {"SellerSpriteArchiver"});
  vcore::bind_host(m, "vendra.seller_sprite_legacy.scraping.captcha",
                   {"SellerSpriteCaptchaDetector"});

  // The module's own name is passed to make_class.
  std::string module_name = py::str(m.attr("__name__"));
  py::object cls = vcore::make_class("SellerSpriteScraper", py::make_tuple(),
                                     scraper::class_namespace(), module_name.c_str());
  scraper::register_entry(cls);
  scraper::register_session(cls);
  scraper::register_login(cls);
  scraper::register_forms(cls);
  scraper::register_runs(cls);
  scraper::register_trend(cls);
  m.attr("SellerSpriteScraper") = cls;
}
