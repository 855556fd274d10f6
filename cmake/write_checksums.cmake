# Run by CPack once it has made the release archives (CPACK_POST_BUILD_SCRIPTS):
# writes SHA256SUMS where the archives are put (CPACK_PACKAGE_DIRECTORY; CPack
# copies them there from its own folder after this script), one line an
# archive in the form that `sha256sum -c` reads, so that an operator can
# check a download.
set(sums "")
foreach(archive ${CPACK_PACKAGE_FILES})
  file(SHA256 ${archive} hash)
  get_filename_component(name ${archive} NAME)
  string(APPEND sums "${hash}  ${name}\n")
endforeach()
file(WRITE ${CPACK_PACKAGE_DIRECTORY}/SHA256SUMS "${sums}")
