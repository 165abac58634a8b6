# Header scrambling, prefix encryption and the secrets file reader of the
# image builder; the cipher itself is the device program's AES module.
target_sources(imagebuilder PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/scramble.cpp
  ${CMAKE_CURRENT_LIST_DIR}/secrets_file.cpp
)
target_link_libraries(imagebuilder PUBLIC upgrader_aes)
