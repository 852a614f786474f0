# dirsmith container image: a build stage that compiles the `dirsmith` binary and a runtime stage
# that carries only what the binary needs to run.
#
#   buildah bud -t REGISTRY/dirsmith:0.1.0 .     (or: docker build -t REGISTRY/dirsmith:0.1.0 .)
#
# The test command builds this file unchanged with buildah against a Debian 12 base it makes itself
# and runs the image's binary against the cluster simulator (scripts/check-image.sh); that check
# also requires every library the binary loads to come from a package of RUNTIME_PACKAGES (or one
# of their dependencies), so list a new library's package here.

# Build packages: compiler, CMake and Ninja, and the libraries and headers the configure step looks
# for. The compiler is clang, as for the main job and the tests: it builds this tree in about three
# quarters of GCC's time, and checks the lock annotations. The top-level CMake project finds
# GoogleTest unconditionally, so its headers are needed to configure even though only the
# `dirsmith` target is built and no test is compiled.
ARG BUILD_PACKAGES="clang cmake ninja-build pkg-config \
    libcurl4-openssl-dev libssl-dev zlib1g-dev nlohmann-json3-dev libsimdjson-dev libyaml-cpp-dev \
    libcpp-httplib-dev libgtest-dev libgmock-dev"

# Runtime packages:
#   libcurl4 (the OpenSSL flavour), libssl3, libyaml-cpp0.7, libsimdjson14, zlib1g, libstdc++6
#     and libcpp-httplib0.11 (the metrics HTTP server, linked in although the port is off): what
#     the binary links against;
#   ca-certificates: the system roots, used when the service account's CA file cannot be loaded;
#   libkrb5-3, libgssapi-krb5-2: the MIT Kerberos 5 runtime, shipped in the image by design though
#     dirsmith never calls it (libcurl4 depends on both as well). MIT's test pre-authentication
#     plug-in module (plugins/preauth/test, built as test.so) is not in any Debian 12 package: the
#     candidates krb5-user, krb5-k5tls (tls/k5tls.so), krb5-pkinit (preauth/pkinit.so), krb5-otp
#     (preauth/otp.so), krb5-kdc (kdb/db2.so), krb5-kdc-ldap (kdb/kldap.so), krb5-admin-server,
#     krb5-kpropd, krb5-gss-samples, krb5-multidev, libkrb5-dev and libkrb5-3 (preauth/spake.so)
#     were searched. That module exists to exercise MIT's own test suite and is not meant to
#     authenticate anyone, so it is not built from source into a production image either.
ARG RUNTIME_PACKAGES="ca-certificates libcurl4 libssl3 libyaml-cpp0.7 libsimdjson14 zlib1g \
    libstdc++6 libcpp-httplib0.11 libkrb5-3 libgssapi-krb5-2"

FROM debian:bookworm-slim AS build
ARG BUILD_PACKAGES
ENV DEBIAN_FRONTEND=noninteractive
RUN apt-get update && apt-get install -y --no-install-recommends ${BUILD_PACKAGES}
WORKDIR /src
COPY . .
RUN cmake -S . -B build/image -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=clang++ \
 && cmake --build build/image --target dirsmith -j "$(nproc)"

FROM debian:bookworm-slim
ARG RUNTIME_PACKAGES
RUN apt-get update \
 && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends ${RUNTIME_PACKAGES} \
 && rm -rf /var/lib/apt/lists/* \
 && groupadd --gid 65532 nonroot \
 && useradd --uid 65532 --gid 65532 --no-create-home --home-dir /nonexistent \
      --shell /usr/sbin/nologin nonroot
COPY --from=build /src/build/image/dirsmith/dirsmith /usr/local/bin/dirsmith
# Numeric, so that a pod's runAsNonRoot check can verify it without reading /etc/passwd.
USER 65532:65532
ENTRYPOINT ["/usr/local/bin/dirsmith"]
