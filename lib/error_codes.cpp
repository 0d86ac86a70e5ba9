#include "lib/error_codes.hpp"
