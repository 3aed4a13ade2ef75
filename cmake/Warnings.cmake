add_compile_options(-Wall -Wextra -Wno-missing-field-initializers)
# Boost 1.74's Asio and C++20 coroutines do not mix; we use completion handlers only.
add_compile_definitions(BOOST_ASIO_DISABLE_CO_AWAIT BOOST_ASIO_NO_DEPRECATED)
