# Provides the target orvale::curl for the transport.
# By default the system's libcurl is used; see ORVALE_LEAN_CURL for the lean static build.
find_package(CURL REQUIRED)
add_library(orvale_curl INTERFACE)
target_link_libraries(orvale_curl INTERFACE CURL::libcurl)
add_library(orvale::curl ALIAS orvale_curl)
