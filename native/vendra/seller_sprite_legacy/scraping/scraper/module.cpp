#include "scraper.hpp"

namespace py = pybind11;

PYBIND11_MODULE(VENDRA_MODULE_NAME, m) {
  vcore::init_coro(m);
  py::object cls = vcore::make_class("SellerSpriteScraper", py::make_tuple(), py::dict(),
                                     py::str(m.attr("__name__")).cast<std::string>().c_str());
  scraper::register_runs(cls);
  scraper::register_trend(cls);
  m.attr("SellerSpriteScraper") = cls;
}
