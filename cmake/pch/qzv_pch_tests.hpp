// The test programs' precompiled header: the libraries' one and GoogleTest.
#include "qzv_pch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
