#include "scraper.hpp"

namespace scraper {

void register_runs(py::object cls) {}

}  // namespace scraper
