# Writes OUTPUT, a C++ source that holds each of FILES (a ;-list of paths) as bytes, for a program that
# must carry a few small files of its own (the record's page) and write them out where it is told.
#   cmake -DOUTPUT=... -DFILES=... -DNAMESPACE=... -P embed_files.cmake
set(body "")
set(table "")
foreach(path IN LISTS FILES)
  get_filename_component(name "${path}" NAME)
  string(MAKE_C_IDENTIFIER "${name}" id)
  file(READ "${path}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND body "const char ${id}[] = {${bytes} 0};\n")
  string(APPEND table "    {\"${name}\", {${id}, sizeof ${id} - 1}},\n")
endforeach()
file(WRITE "${OUTPUT}.new" "// Made by cmake/embed_files.cmake; not to be edited.\n#include <string_view>\n#include <utility>\n#include <vector>\n\nnamespace ${NAMESPACE} {\nnamespace {\n${body}}  // namespace\n\nstd::vector<std::pair<std::string_view, std::string_view>> embeddedFiles() {\n    return {\n${table}    };\n}\n\n}  // namespace ${NAMESPACE}\n")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
