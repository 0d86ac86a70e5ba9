#include "lib/strings.hpp"
