// vendra.seller_sprite_legacy.scraping.scraper: declarations shared by the
// collector's source files. module.cpp builds the SellerSpriteScraper class
// and calls one register_* function per area to attach its methods.
#pragma once

#include "core/coro.hpp"

namespace scraper {

namespace py = pybind11;

// Section collection runs, archive/login/login-status runs (runs.cpp).
void register_runs(py::object cls);

// Trend drawer capture (trend.cpp).
void register_trend(py::object cls);

}  // namespace scraper
