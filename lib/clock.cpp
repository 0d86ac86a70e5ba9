#include "lib/clock.hpp"
