# Writes the root-certificate bundle into a C++ source file, so that the program carries its own set of roots
# ("override-os-certs") and needs no file at run time. Run with -DIN=<bundle> -DOUT=<source>.
file(READ "${IN}" pem)
string(REGEX MATCHALL "-----BEGIN CERTIFICATE-----" begins "${pem}")
list(LENGTH begins count)
if(count EQUAL 0)
  message(FATAL_ERROR "${IN} holds no PEM certificate")
endif()
set(delim "qm_pem_end")
string(FIND "${pem}" ")${delim}\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${IN} contains the raw-string delimiter")
endif()
file(WRITE "${OUT}.tmp" "// Generated from ${IN} (${count} certificates); do not edit.\n"
  "extern \"C\" {\n"
  "extern const char kQmEmbeddedRootsPem[];\n"
  "extern const unsigned long kQmEmbeddedRootsPemSize;\n"
  "const char kQmEmbeddedRootsPem[] = R\"${delim}(${pem})${delim}\";\n"
  "const unsigned long kQmEmbeddedRootsPemSize = sizeof(kQmEmbeddedRootsPem) - 1;\n"
  "}\n")
file(RENAME "${OUT}.tmp" "${OUT}")
