#include <gtest/gtest.h>
#include "ssh/known_hosts.h"
