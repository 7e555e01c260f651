// Section markers of init and exit code. Not defined here: `__init` is also
// an identifier inside the host's C++ library, so such a macro would break
// every host header included after this one. The driver marks nothing.
#pragma once
