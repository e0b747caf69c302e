#include <gtest/gtest.h>
#include "download/PiecePlan.h"
