# Makes the folders the window tests give Qt in place of the user's own (see
# gui/CMakeLists.txt): CONFIG, DATA and RUNTIME, the last used as
# XDG_RUNTIME_DIR, which Qt accepts only with mode 0700.
foreach(folder IN ITEMS "${CONFIG}" "${DATA}" "${RUNTIME}")
  file(MAKE_DIRECTORY "${folder}")
endforeach()
file(CHMOD "${RUNTIME}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
