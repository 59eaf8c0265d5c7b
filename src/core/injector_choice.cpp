// The programs' choice of injection backend. Built into the backends' library
// (bm_x11), which links the core: bm_core itself knows no backend.
#include "core/core.h"
#include "input/backends/backends.h"

std::shared_ptr<Injector> server_create_injector(const std::string& spec, std::string* error,
                                                 std::string* description,
                                                 const std::string& keymap) {
    return injector_create(spec, error, description, keymap);
}
