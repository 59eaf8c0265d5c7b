# Checks the include rule of src/ (run by ctest as include_layering):
#   util < json < server < {store, input, web} < consumers < controllers < core < shell
# and that shell/ includes nothing of src/ but core/.
# A file under src/<folder>/ may include its own folder and folders below it, never
# one beside or above it. Folders not named here (a module's own subfolders such as
# input/backends, shell/tray) count as their top folder.
#
# Inside src/controllers/ the files have layers of their own, by file name (stem):
#   link < record < protocol < session < controllers
# and a file there includes files of its own layer or below, never above. A file
# of controllers/ that no layer names breaks the rule too, so a new file is placed.
#
#   cmake -DBM_SRC_DIR=<repo>/src -P check_includes.cmake

set(BM_LAYERS util=0 json=1 server=2 store=3 input=3 web=3 consumers=4 controllers=5 core=6 shell=7)

set(BM_CONTROLLER_LAYERS
  link=0 events=0
  record=1
  protocol=2 text_protocol=2 json_protocol=2 sequencing=2
  commands=3 game_commands=3 page_layout=3 page_axes=3 pad_pacing=3 client=3 handshake=3 trust=3 binding=3 inbound=3 text_inbound=3 json_inbound=3
  controllers=4 transport=4 discovery=4 web_controller=4)

if(NOT BM_SRC_DIR)
  message(FATAL_ERROR "BM_SRC_DIR is not set")
endif()

# rank_of(<table> <name> <out>): the number that table (NAME=N entries) gives name;
# "" when it names none.
function(rank_of table name out)
  set(rank "")
  foreach(entry ${${table}})
    string(REPLACE "=" ";" pair "${entry}")
    list(GET pair 0 key)
    list(GET pair 1 value)
    if(key STREQUAL name)
      set(rank ${value})
    endif()
  endforeach()
  set(${out} "${rank}" PARENT_SCOPE)
endfunction()

file(GLOB_RECURSE sources RELATIVE ${BM_SRC_DIR} ${BM_SRC_DIR}/*.h ${BM_SRC_DIR}/*.cpp)
list(SORT sources)
set(violations "")
foreach(source ${sources})
  string(REGEX MATCH "^[^/]+" folder "${source}")
  rank_of(BM_LAYERS ${folder} own_rank)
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
    rank_of(BM_LAYERS ${target} target_rank)
    if(target_rank STREQUAL "" OR target STREQUAL folder)
      continue()
    endif()
    if(target_rank LESS own_rank)
      continue()
    endif()
    list(APPEND violations "${source} includes ${target}/  (#include \"${path}\")")
  endforeach()
endforeach()

# The shells hear and steer the system through core/ alone: a file under shell/
# includes core/ and the shell's own files (shell/, and tray/ inside it), nothing
# else of src/.
foreach(source ${sources})
  if(NOT source MATCHES "^shell/")
    continue()
  endif()
  file(STRINGS ${BM_SRC_DIR}/${source} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line ${lines})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*$" "\\1" path "${line}")
    if(path MATCHES "/" AND NOT path MATCHES "^(core|shell|tray)/")
      list(APPEND violations "${source} includes ${path} (the shell includes core/ only)")
    endif()
  endforeach()
endforeach()

# ---- Inside controllers/ -------------------------------------------------------


file(GLOB controller_sources RELATIVE ${BM_SRC_DIR}/controllers
     ${BM_SRC_DIR}/controllers/*.h ${BM_SRC_DIR}/controllers/*.cpp)
list(SORT controller_sources)
foreach(source ${controller_sources})
  get_filename_component(stem ${source} NAME_WE)
  rank_of(BM_CONTROLLER_LAYERS ${stem} own_rank)
  if(own_rank STREQUAL "")
    list(APPEND violations "controllers/${source} has no layer (add it to BM_CONTROLLER_LAYERS)")
    continue()
  endif()
  file(STRINGS ${BM_SRC_DIR}/controllers/${source} lines
       REGEX "^[ \t]*#[ \t]*include[ \t]*\"controllers/")
  foreach(line ${lines})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"controllers/([^\"]*)\".*$" "\\1"
           path "${line}")
    get_filename_component(target ${path} NAME_WE)
    rank_of(BM_CONTROLLER_LAYERS ${target} target_rank)
    if(target_rank STREQUAL "" OR target_rank GREATER own_rank)
      list(APPEND violations
           "controllers/${source} includes a higher layer  (#include \"controllers/${path}\")")
    endif()
  endforeach()
endforeach()

set(failed FALSE)
foreach(violation ${violations})
  message("include rule broken: ${violation}")
  set(failed TRUE)
endforeach()
if(failed)
  message(FATAL_ERROR "src/ breaks the include rule (see above)")
endif()
message(STATUS "include rule holds")
