# Settings of the build, written into one generated header.
set(TARVEL_VERSION "1.0.0.5" CACHE STRING "Program version")
set(TARVEL_API_HOST "" CACHE STRING "Service API host (host or host:port); TARVEL_API_HOST overrides it at run time")
set(TARVEL_SITE_HOST "www.tarvel.example" CACHE STRING "Default site host; TARVEL_SITE_HOST overrides it at run time")
set(TARVEL_SERVICE_KEY "Tv7#kQ2!pZ" CACHE STRING "Service cipher key (10 characters)")
set(TARVEL_CREDENTIAL_KEY "cR3d-K3y_Tarvel#18" CACHE STRING "Credential cipher key (18 characters)")
set(TARVEL_FORWARDS_MASK "0x5A" CACHE STRING "Saved-forwards scramble mask (one byte)")
set(TARVEL_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_SOURCE_DIR}/cmake/build_settings.h.in ${TARVEL_GENERATED_DIR}/tarvel/build_settings.h @ONLY)
