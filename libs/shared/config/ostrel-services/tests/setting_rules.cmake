# The configure step's rules for the service settings: each rule against the
# values it must take and refuse, and the line that names a refused setting.
# Run by ctest as: cmake -DOV_RULES_MODULE=<cmake/ServiceSettings.cmake> -P <this file>
cmake_minimum_required(VERSION 3.25)
include("${OV_RULES_MODULE}")

set(failures "")
# rule | value | expected problem ("" when the value is taken)
set(cases
  "endpoint|https://api.ostrel.ai/v1|"
  "endpoint|https://api.example.com:8443/v1|"
  "endpoint|http://api.example.com/v1|must start with https://"
  "endpoint|https://api.example.com/v1/|must be an https URL whose path is /v1"
  "endpoint|https://api.example.com|must be an https URL whose path is /v1"
  "endpoint|https://API.example.com/v1|must name a lower-case host"
  "endpoint|https://api.example.com:0/v1|has a port outside 1 to 65535"
  "endpoint|https://api.example.com:65536/v1|has a port outside 1 to 65535"
  "url|https://ostrel.ai/account|"
  "url|https://example.com|"
  "url|https://example.com/a?b=1|must have no query, fragment, user or spaces"
  "url|https://me@example.com/|must name a lower-case host"
  "url|https://localhost/x|must name a lower-case host"
  "url|https://-bad.example.com/|must name a lower-case host"
  "origin|https://mcp.exa.ai|"
  "origin|https://mcp.exa.ai/|must be a host and nothing after it"
  "origin|https://mcp.exa.ai/mcp|must be a host and nothing after it"
  "root|https://api.scaleway.ai/|"
  "root|https://api.scaleway.ai|must end in /"
  "domain|ostrel.ai|"
  "domain|music.youtube.com|"
  "domain|youtube-nocookie.com|"
  "domain|ostrel|must be a lower-case domain name"
  "domain|Ostrel.ai|must be a lower-case domain name"
  "domain|ostrel.ai:443|must be a lower-case domain name"
  "domain|ostrel..ai|must be a lower-case domain name"
  "host|api.ostrel.ai|"
  "host|api.ostrel.ai:8443|"
  "host|api.ostrel.ai:|has a port outside 1 to 65535"
  "host|api.ostrel.ai/v1|must be a host and nothing after it"
  "host|https://api.ostrel.ai|must name a lower-case host")
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" parts "${case}")
  list(GET parts 0 rule)
  list(GET parts 1 value)
  list(LENGTH parts count)
  set(expected "")
  if(count GREATER 2)
    list(GET parts 2 expected)
  endif()
  ov_service_setting_problem(${rule} "${value}" problem)
  if(expected STREQUAL "" AND NOT problem STREQUAL "")
    string(APPEND failures "${rule} ${value}: refused (${problem}), should be taken\n")
  elseif(NOT expected STREQUAL "")
    string(FIND "${problem}" "${expected}" at)
    if(at EQUAL -1)
      string(APPEND failures "${rule} ${value}: said \"${problem}\", should say \"${expected}\"\n")
    endif()
  endif()
endforeach()

# The product's values pass; a bad one gives one line naming its setting and
# value; an empty sign-in base (the hosted endpoint) is taken.
set(OV_HOSTED_ENDPOINT "https://api.ostrel.ai/v1")
set(OV_SIGNIN_BASE "")
set(OV_DISPLAY_DOMAIN "ostrel.ai")
set(OV_API_HOST "api.ostrel.ai")
set(OV_ACCOUNT_WEB "https://ostrel.ai/account")
set(OV_SEARCH_ORIGIN "https://mcp.exa.ai")
set(OV_MODEL_HUB "https://huggingface.co")
set(OV_SCALEWAY_ROOT "https://api.scaleway.ai/")
set(OV_MEDIA_HOST "media.ostrel.ai")
set(OV_VIDEO_WATCH_HOST "www.youtube.com")
set(OV_VIDEO_MAIN_HOST "youtube.com")
set(OV_VIDEO_SHORT_HOST "youtu.be")
set(OV_VIDEO_MUSIC_HOST "music.youtube.com")
set(OV_VIDEO_EMBED_HOST "youtube-nocookie.com")
ov_service_settings_problems(problems)
if(NOT problems STREQUAL "")
  string(APPEND failures "the product's values are refused:\n${problems}")
endif()
set(OV_SEARCH_ORIGIN "http://mcp.exa.ai")
ov_service_settings_problems(problems)
if(NOT problems STREQUAL "OV_SEARCH_ORIGIN must start with https:// (it is \"http://mcp.exa.ai\")\n")
  string(APPEND failures "a bad search origin gave: ${problems}\n")
endif()

if(failures)
  message(FATAL_ERROR "service setting rules:\n${failures}")
endif()
message(STATUS "service setting rules: every case holds")
