#include "lib/files.hpp"
