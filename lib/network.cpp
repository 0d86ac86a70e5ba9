#include "lib/network.hpp"
