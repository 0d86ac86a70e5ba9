#include "lib/xml_scanner.hpp"
