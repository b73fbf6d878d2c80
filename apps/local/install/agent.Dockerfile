# The project agent's image. The agent is a compiled program: the build context carries it at
# bin/quorvelin-agent, built by the program's release build, beside its sources. The agent runs
# its helper containers from this same image, so the image carries their tools too.
# BASE_IMAGE is pinned by digest; a machine without a registry passes a local copy instead.
ARG BASE_IMAGE=debian:bookworm-slim@sha256:e899040a73d36e2b36fa33216943539d9957cba8172b858097c2cabcdb20a3e2
FROM ${BASE_IMAGE}
RUN apt-get update -qq \
 && DEBIAN_FRONTEND=noninteractive apt-get install -qq -y --no-install-recommends \
      git iptables iproute2 xfsprogs coreutils ca-certificates curl \
      libssl3 libsodium23 libarchive13 libboost-json1.81.0 libboost-url1.81.0 \
 && rm -rf /var/lib/apt/lists/*
COPY . /app
ENV AGENT_HOST=0.0.0.0 NODE_ENV=production
CMD ["/app/bin/quorvelin-agent"]
