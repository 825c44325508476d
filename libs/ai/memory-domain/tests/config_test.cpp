#include "memory_domain/config.hpp"
#include <gtest/gtest.h>
