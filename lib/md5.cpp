#include "lib/md5.hpp"
