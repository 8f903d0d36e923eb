# Copies the web root (cmake -P, from web/CMakeLists.txt): every file under
# WEB_DIR but its CMakeLists.txt, PROTO, and PROTOBUF_JS as vendor/protobuf.js
# when it exists, into DEST, each only when it changed.
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${WEB_DIR} ${WEB_DIR}/*)
list(REMOVE_ITEM files CMakeLists.txt)
file(MAKE_DIRECTORY ${DEST})
foreach(f IN LISTS files)
  get_filename_component(dir ${DEST}/${f} DIRECTORY)
  file(MAKE_DIRECTORY ${dir})
  execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different ${WEB_DIR}/${f} ${DEST}/${f})
endforeach()
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different ${PROTO} ${DEST}/actions.proto)
if(EXISTS ${PROTOBUF_JS})
  file(MAKE_DIRECTORY ${DEST}/vendor)
  execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different ${PROTOBUF_JS} ${DEST}/vendor/protobuf.js)
endif()
