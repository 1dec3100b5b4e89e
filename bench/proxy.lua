-- wrk script: sends every request in absolute form, as a browser talks to a
-- proxy. Usage: wrk ... -s proxy.lua http://PROXY:PORT -- http://ORIGIN:PORT/path [CREDENTIALS]
-- CREDENTIALS, when given, is sent as the Proxy-Authorization value of every request.
local request_text

function init(args)
  local target = args[1]
  if target == nil then
    error("proxy.lua needs the target URL after --")
  end
  local authority = target:match("^%a+://([^/]+)")
  local headers = { ["Host"] = authority }
  if args[2] ~= nil then
    headers["Proxy-Authorization"] = args[2]
  end
  request_text = wrk.format("GET", target, headers)
end

function request()
  return request_text
end
