# Installed layout (the package preset): the executable, its desktop entry and icon, the example
# configuration; and a .deb through CPack.
include(GNUInstallDirs)

if(TARGET tovira)
  install(TARGETS tovira RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(FILES ${PROJECT_SOURCE_DIR}/data/tovira.desktop
  DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${PROJECT_SOURCE_DIR}/data/tovira.svg
  DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(FILES ${PROJECT_SOURCE_DIR}/.env.example ${PROJECT_SOURCE_DIR}/README.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR} OPTIONAL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tovira)
set(CPACK_PACKAGE_VENDOR "Tovira")
set(CPACK_PACKAGE_CONTACT "Tovira developers <dev@tovira.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Debug symbols stay in the build tree; the package carries the stripped program.
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Loaded at run time only when no PulseAudio server answers, so the linker's list lacks it.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libportaudio2")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
  "libsecret-1-0, gnome-keyring | kwalletmanager, pulseaudio-utils | pipewire-bin, sound-theme-freedesktop, fonts-noto-color-emoji")
include(CPack)
