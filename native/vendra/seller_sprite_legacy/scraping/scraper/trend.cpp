#include "scraper.hpp"

namespace scraper {

void register_trend(py::object cls) {}

}  // namespace scraper
