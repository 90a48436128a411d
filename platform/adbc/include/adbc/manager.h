// The driver manager's C++ API in one include: loading drivers, databases,
// connections, statements, readers and cancel handles.
#pragma once

#include "adbc/batch_reader.h"
#include "adbc/c_owned.h"
#include "adbc/cancel_handle.h"
#include "adbc/connection.h"
#include "adbc/database.h"
#include "adbc/driver.h"
#include "adbc/error.h"
#include "adbc/option_value.h"
#include "adbc/statement.h"
