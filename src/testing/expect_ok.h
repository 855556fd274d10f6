// Assertions on an Error that print its text when it holds a failure, so a
// failed step in a test says what went wrong. More can be streamed after
// them, as after any assertion.
#pragma once

#include <gtest/gtest.h>

#include "base/error.h"

// The switch keeps an "else" after the macro from binding to its "if".
#define T2P_OK_IMPL(expr, fail)                           \
  switch (0)                                              \
  case 0:                                                 \
  default:                                                \
    if (const Error t2p_ok_err_ = (expr); !t2p_ok_err_) { \
    } else                                                \
      fail << #expr << " failed: " << t2p_ok_err_.text() << "\n"

#define EXPECT_OK(expr) T2P_OK_IMPL(expr, ADD_FAILURE())
#define ASSERT_OK(expr) T2P_OK_IMPL(expr, FAIL())
