# The addresses of the services the program talks to, as build settings with
# the product's values as defaults. They are written into one generated header
# (libs/shared/config/ostrel-services), the only place the program takes them
# from. Build against another account service with, for example,
#   cmake --preset release -DOV_HOSTED_ENDPOINT=https://api.example.com/v1 \
#     -DOV_DISPLAY_DOMAIN=example.com -DOV_API_HOST=api.example.com \
#     -DOV_ACCOUNT_WEB=https://example.com/account
# Each value is checked when the build is configured.

# ov_service_setting_problem(<rule> <value> <out>)
# Sets <out> to what is wrong with <value> under <rule>, or to "" when nothing is:
#   domain  lower-case labels of letters, digits and "-" (not first or last), two or more
#   host    a domain, optionally followed by ":" and a port
#   url     "https://" + host + an optional path (no spaces, "?", "#" or "@")
#   origin  "https://" + host and nothing after it
#   endpoint  "https://" + host + "/v1"
#   root    a url that ends in "/"
function(ov_service_setting_problem rule value out)
  set(label "[a-z0-9]([a-z0-9-]*[a-z0-9])?")
  set(domain_re "${label}(\\.${label})+")
  set(problem "")
  set(host_text "")
  if(rule STREQUAL "domain")
    if(NOT value MATCHES "^${domain_re}$")
      set(problem "must be a lower-case domain name such as example.com")
    endif()
  elseif(rule MATCHES "^(host|url|origin|endpoint|root)$")
    if(rule STREQUAL "host")
      if(value MATCHES "^([^/?#@ ]*)(.*)$")
        set(host_text "${CMAKE_MATCH_1}")
        set(rest "${CMAKE_MATCH_2}")
      endif()
    elseif(value MATCHES "^https://([^/?#@ ]*)(.*)$")
      set(host_text "${CMAKE_MATCH_1}")
      set(rest "${CMAKE_MATCH_2}")
    else()
      set(problem "must start with https://")
    endif()
    if(NOT problem)
      set(name_part "${host_text}")
      set(port "")
      if(host_text MATCHES "^(.*):([^:]*)$")
        set(name_part "${CMAKE_MATCH_1}")
        set(port "${CMAKE_MATCH_2}")
      endif()
      if(NOT name_part MATCHES "^${domain_re}$")
        set(problem "must name a lower-case host such as example.com, optionally with a port")
      elseif(NOT name_part STREQUAL host_text AND (NOT port MATCHES "^[1-9][0-9]*$" OR port GREATER 65535))
        set(problem "has a port outside 1 to 65535")
      endif()
    endif()
    if(NOT problem)
      if(rule STREQUAL "host" OR rule STREQUAL "origin")
        if(NOT rest STREQUAL "")
          set(problem "must be a host and nothing after it")
        endif()
      elseif(rest MATCHES "[?#@ ]")
        set(problem "must have no query, fragment, user or spaces")
      elseif(rule STREQUAL "endpoint" AND NOT rest STREQUAL "/v1")
        set(problem "must be an https URL whose path is /v1")
      elseif(rule STREQUAL "root" AND NOT rest MATCHES "/$")
        set(problem "must end in /")
      endif()
    endif()
  else()
    set(problem "has an unknown rule ${rule}")
  endif()
  set(${out} "${problem}" PARENT_SCOPE)
endfunction()

# Each setting and its rule; the sign-in base may be empty (the hosted endpoint).
set(ov_service_setting_rules
  OV_HOSTED_ENDPOINT endpoint
  OV_SIGNIN_BASE url
  OV_DISPLAY_DOMAIN domain
  OV_API_HOST host
  OV_ACCOUNT_WEB url
  OV_SEARCH_ORIGIN origin
  OV_MODEL_HUB url
  OV_SCALEWAY_ROOT root
  OV_MEDIA_HOST domain
  OV_VIDEO_WATCH_HOST domain
  OV_VIDEO_MAIN_HOST domain
  OV_VIDEO_SHORT_HOST domain
  OV_VIDEO_MUSIC_HOST domain
  OV_VIDEO_EMBED_HOST domain)

# ov_service_settings_problems(<out>)
# One line per setting whose current value breaks its rule, naming the setting.
function(ov_service_settings_problems out)
  set(lines "")
  set(pairs ${ov_service_setting_rules})
  while(pairs)
    list(POP_FRONT pairs name rule)
    set(value "${${name}}")
    if(name STREQUAL "OV_SIGNIN_BASE" AND value STREQUAL "")
      continue()
    endif()
    ov_service_setting_problem(${rule} "${value}" problem)
    if(problem)
      string(APPEND lines "${name} ${problem} (it is \"${value}\")\n")
    endif()
  endwhile()
  set(${out} "${lines}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  return()
endif()

set(OV_HOSTED_ENDPOINT "https://api.ostrel.ai/v1" CACHE STRING
  "The hosted model endpoint; memory sync uses the same address")
set(OV_SIGNIN_BASE "" CACHE STRING "The sign-in service's base URL (empty: the hosted endpoint)")
set(OV_DISPLAY_DOMAIN "ostrel.ai" CACHE STRING "The account service's domain as users know it")
set(OV_API_HOST "api.ostrel.ai" CACHE STRING "The hosted API's host as the settings page names it")
set(OV_ACCOUNT_WEB "https://ostrel.ai/account" CACHE STRING "The account's web page (credits)")
set(OV_SEARCH_ORIGIN "https://mcp.exa.ai" CACHE STRING "The web search provider's MCP origin")
set(OV_MODEL_HUB "https://huggingface.co" CACHE STRING "The model hub the embedding models come from")
set(OV_SCALEWAY_ROOT "https://api.scaleway.ai/" CACHE STRING "Scaleway's generative API root")
set(OV_MEDIA_HOST "media.ostrel.ai" CACHE STRING "The host the account's generated pictures and videos are served from")
set(OV_VIDEO_WATCH_HOST "www.youtube.com" CACHE STRING "The video site's host for watch pages, the player and captions")
set(OV_VIDEO_MAIN_HOST "youtube.com" CACHE STRING "The video site's own domain, recognised in links")
set(OV_VIDEO_SHORT_HOST "youtu.be" CACHE STRING "The video site's short-link host, recognised in links")
set(OV_VIDEO_MUSIC_HOST "music.youtube.com" CACHE STRING "The video site's music host, recognised in links")
set(OV_VIDEO_EMBED_HOST "youtube-nocookie.com" CACHE STRING "The video site's embed host, recognised in links")
# Test builds: the program also reads the file named by
# OSTREL_VOVI_SERVICE_OVERRIDES at start (the dev presets; never a release).
option(OV_SERVICE_OVERRIDES "Read a service override file at start (test builds)" OFF)

ov_service_settings_problems(ov_service_problems)
if(ov_service_problems)
  message(FATAL_ERROR "Service settings:\n${ov_service_problems}")
endif()
