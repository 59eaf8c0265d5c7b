# Checks the include rule of src/ (run by ctest as include_layering):
#   json < server < {store, input, web} < consumers < controllers < core < shell
# A file under src/<folder>/ may include its own folder and folders below it, never
# one beside or above it. Folders not named here (a module's own subfolders such as
# input/backends, shell/tray) count as their top folder.
#
# BM_LAYERING_EXCEPTIONS lists, as "<file>|<included folder>", the upward includes
# that are still there while the restructuring is under way. An exception that is no
# longer needed fails the check too, so the list only shrinks.
#
#   cmake -DBM_SRC_DIR=<repo>/src -P check_includes.cmake

set(BM_LAYERS json=0 server=1 store=2 input=2 web=2 consumers=3 controllers=4 core=5 shell=6)

set(BM_LAYERING_EXCEPTIONS
  "input/pad.cpp|consumers"
  "input/pad.cpp|controllers"
)

if(NOT BM_SRC_DIR)
  message(FATAL_ERROR "BM_SRC_DIR is not set")
endif()

function(layer_of folder out)
  set(rank "")
  foreach(entry ${BM_LAYERS})
    string(REPLACE "=" ";" pair "${entry}")
    list(GET pair 0 name)
    list(GET pair 1 value)
    if(name STREQUAL folder)
      set(rank ${value})
    endif()
  endforeach()
  set(${out} "${rank}" PARENT_SCOPE)
endfunction()

file(GLOB_RECURSE sources RELATIVE ${BM_SRC_DIR} ${BM_SRC_DIR}/*.h ${BM_SRC_DIR}/*.cpp)
list(SORT sources)
set(violations "")
set(used_exceptions "")
foreach(source ${sources})
  string(REGEX MATCH "^[^/]+" folder "${source}")
  layer_of(${folder} own_rank)
  if(own_rank STREQUAL "")
    continue()
  endif()
  file(STRINGS ${BM_SRC_DIR}/${source} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line ${lines})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*$" "\\1" path "${line}")
    if(NOT path MATCHES "/")
      continue()
    endif()
    string(REGEX MATCH "^[^/]+" target "${path}")
    layer_of(${target} target_rank)
    if(target_rank STREQUAL "" OR target STREQUAL folder)
      continue()
    endif()
    if(target_rank LESS own_rank)
      continue()
    endif()
    set(key "${source}|${target}")
    list(FIND BM_LAYERING_EXCEPTIONS "${key}" listed)
    if(listed GREATER -1)
      list(APPEND used_exceptions "${key}")
    else()
      list(APPEND violations "${key}  (#include \"${path}\")")
    endif()
  endforeach()
endforeach()

set(failed FALSE)
foreach(violation ${violations})
  message("include rule broken: ${violation}")
  set(failed TRUE)
endforeach()
foreach(exception ${BM_LAYERING_EXCEPTIONS})
  list(FIND used_exceptions "${exception}" seen)
  if(seen EQUAL -1)
    message("exception no longer needed, remove it from the list: ${exception}")
    set(failed TRUE)
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "src/ breaks the include rule (see above)")
endif()
list(LENGTH BM_LAYERING_EXCEPTIONS remaining)
message(STATUS "include rule holds; ${remaining} listed exceptions remain")
