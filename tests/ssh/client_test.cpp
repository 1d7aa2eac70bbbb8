#include <gtest/gtest.h>
#include "ssh/client.h"
