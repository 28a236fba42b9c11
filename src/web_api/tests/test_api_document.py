"""The OpenAPI document at "/openapi.json" of a running server: checked by the
pinned validator, compared member by member with the tables below (typed by
hand from what the API promises, never taken from the code), written in its
fixed order; every operation it documents is served by the router, and the
documentation page renders them all in a real browser."""

import html.parser
import json
import pathlib
import shutil
import subprocess
from collections import namedtuple

import pytest

from browser import artifacts_dir, chromium, screenshot
from live_server import LiveServer

REPO = pathlib.Path(__file__).resolve().parents[3]
VALIDATOR = REPO / "scripts" / "validate-openapi.mjs"


# ---- Matching -------------------------------------------------------------------------------------------

class Text:
    """A non-empty text whose wording is the implementer's, with a fixed start or end."""

    def __init__(self, prefix="", suffix=""):
        self.prefix, self.suffix = prefix, suffix

    def fits(self, actual):
        return (isinstance(actual, str) and actual.startswith(self.prefix) and actual.endswith(self.suffix)
                and len(actual) > len(self.prefix) + len(self.suffix))

    def __repr__(self):
        return f"Text({self.prefix!r}...{self.suffix!r})"


class SummaryThen:
    """The operation's own summary followed by `rest`."""

    def __init__(self, rest):
        self.rest = rest


class Maybe:
    """A member that may be left out."""

    def __init__(self, value):
        self.value = value


class Anything:
    def fits(self, actual):
        return True


def faults(expected, actual, where="$"):
    """The differences between `actual` and `expected`, one text each."""
    if isinstance(expected, Maybe):
        expected = expected.value
    if isinstance(expected, (Text, Anything)):
        return [] if expected.fits(actual) else [f"{where}: {actual!r} is not {expected!r}"]
    if isinstance(expected, dict):
        if not isinstance(actual, dict):
            return [f"{where}: {actual!r} is not an object"]
        found = [f"{where}: unexpected member {key!r}: {actual[key]!r}" for key in actual if key not in expected]
        for key, value in expected.items():
            if key in actual:
                found += faults(value, actual[key], f"{where}/{key}")
            elif not isinstance(value, Maybe):
                found.append(f"{where}: member {key!r} is missing")
        return found
    if isinstance(expected, list):
        if not isinstance(actual, list) or len(actual) != len(expected):
            return [f"{where}: {actual!r} is not a list of {len(expected)}: {expected!r}"]
        return [fault for i, (e, a) in enumerate(zip(expected, actual)) for fault in faults(e, a, f"{where}/{i}")]
    same_kind = isinstance(actual, bool) == isinstance(expected, bool)
    return [] if same_kind and actual == expected else [f"{where}: {actual!r} != {expected!r}"]


# ---- Vocabulary of the tables -----------------------------------------------------------------------------

STRING = {"type": "string"}
WORD = {"type": "integer", "minimum": 0}  # unsigned 64-bit: no format
INT32 = {"type": "integer", "format": "int32", "minimum": 0}
BOOLEAN = {"type": "boolean"}
ANY_TEXT = Text()


def nullable(schema):
    return {**schema, "nullable": True}


def ref(name):
    return {"$ref": f"#/components/schemas/{name}"}


def array(items, **members):
    return {"type": "array", "items": items, **members}


def described(schema, description):
    return {**schema, "description": description}


def obj(description, properties, required=None):
    schema = {"type": "object", "description": description, "properties": properties}
    if required:
        schema["required"] = required
    return schema


def query(name, schema, description, required=True):
    """A query parameter; an optional one is not required and its schema nullable."""
    return {"name": name, "in": "query", "description": description, "required": required,
            "schema": schema if required else nullable(schema)}


def optional(name, schema, description):
    return query(name, schema, description, required=False)




def reply(description, schema=None):
    if schema is None:
        return {"description": description}
    return {"description": description, "content": {"application/json": {"schema": ref(schema)}}}


def json_body(schema):
    return {"content": {"application/json": {"schema": ref(schema)}}, "required": True}


TIMEOUTS = {"allOf": [ref("D2xxTimeouts")]}

# ---- Texts used by more than one row ----------------------------------------------------------------------

NAME_OF_AN_ACQUISITION = query("name", STRING, "Name of an acquisition")
SELECTION_FLAGS = [
    optional("path", WORD, "Whether to include the acquisition path"),
    optional("metadata", WORD, "Whether to include the acquisition metadata"),
    optional("len", WORD, "Whether to include the acquisition length"),
    optional("chunk_count", WORD, "Whether to include the acquisition chunk count"),
    optional("total_size", WORD, "Whether to include the acquisition total size"),
]
MISC_DATA_LOCATOR = [
    query("acquisition", STRING, "Name of the acquisition."),
    query("type", STRING, "Name of the misc data type"),
]
MISC_DATA_REPLY_400 = reply("No acquisition with the given name or no such misc data")
REPLY_503 = reply("Out of file descriptors or memory; the same request may succeed later")
SERIAL_NUMBER_TEXT = "The serial number. If specified, this will close and reopen the connection."
BAUD_RATE_TEXT = "The baud rate. If provided, this will adjust the baud rate."
RTS_CTS_TEXT = Text(prefix="Whether RTS/CTS flow control is enabled. If provided, this will enable/disable\n"
                           "RTS/CTS flow control.\n\n")
TIMEOUTS_TEXT = "Timeout for I/O operations. If provided, this will adjust the timeout."
OUTPUT_NAME_TEXT = "Name of the acquisition. If `None`, then there is no target."
CONNECT_REPLIES = {
    "200": reply("Successfully connected"),
    "400": reply("Connection could not be established"),
    "409": reply("Attempted to reconfigure a non-existent connection"),
}
ADDRESS_FORMAT = "\n\nMust be formatted as `\"{HOST}:{PORT}\"`."


def configure_text(summary, device_field):
    return (f"{summary}\n\nThis method can also be used to configure an open connection, as long\n"
            f"as the \"{device_field}\" field is not provided.\n\nIf connecting, this method will disconnect "
            "any open connection before\nattempting to connect.\n")


# ---- The 24 operations --------------------------------------------------------------------------------------

Op = namedtuple("Op", "method path operation_id tag summary description parameters body responses")

OPERATIONS = [
    Op("post", "/acq", "create", "acquisition", "Create a new acquisition.",
       "Create a new acquisition.\n\nCreates a new acquisition in the root directory of the server.\n"
       "The acquisition cannot already exist.",
       [NAME_OF_AN_ACQUISITION], json_body("AcquisitionMetadata"),
       {"200": reply("Acquisition created successfully"), "400": reply("Acquisition name is invalid"),
        "500": reply("Server failed to create acquisition"), "503": REPLY_503}),
    Op("delete", "/acq", "delete", "acquisition", "Delete an acquisition.",
       "Delete an acquisition.\n\nDeletes an existing acquisition with the given name.",
       [NAME_OF_AN_ACQUISITION], None,
       {"200": reply("Successfully deleted the acquisition"), "400": reply("No acquisition with the given name"),
        "500": reply("Server failed to delete acquisition"),
        "503": reply("Out of file descriptors or memory, or a storage writer in the acquisition has not ended yet; "
                     "the same request may succeed later")}),
    Op("put", "/acq/move", "move_acquisition", "acquisition", "Move acquisition from one place to another.",
       "Move acquisition from one place to another.\n\nCurrently this only works for renaming within the root "
       "directory",
       [query("source_name", STRING, "Name of the source acquisition"),
        query("dest_name", STRING, "Name of the destination acquisition")], None,
       {"200": reply("Successfully moved acquisition"),
        "400": reply("No acquisition with the given name or invalid destination name"),
        "500": reply("Server failed to move the acquisition for an unknown reason"), "503": REPLY_503}),
    Op("get", "/acq/list", "list", "acquisition", "List all acquisitions.",
       "List all acquisitions.\n\nGets a list of all acquisitions existing in the root directory of the server.",
       [], None, {"200": reply("Successfully retrieved acquisition information", "AcquisitionList"), "503": REPLY_503}),
    Op("get", "/acq/output", "get_output", "acquisition", "Get the output acquisition.",
       "Get the output acquisition.\n\nGets the name of the acquisition currently used for data output.",
       [], None, {"200": reply("Always", "OutputAcquisition")}),
    Op("put", "/acq/output", "set_output", "acquisition", "Set the output acquisition.",
       "Set the output acquisition.\n\nSets the name of the acquisition currently used for data output.\n"
       "Must be an existing acquisition.",
       [optional("name", STRING, OUTPUT_NAME_TEXT)], None,
       {"200": reply("Output changed successfully"), "400": reply("No acquisition with the given name"),
        "409": reply("The acquisition cannot store events: its next chunk can neither be written nor read past"),
        "503": REPLY_503}),
    Op("get", "/acq/show", "show", "acquisition", "Fetch acquisition details.",
       Text(prefix="Fetch acquisition details.\n\n"),
       [NAME_OF_AN_ACQUISITION, *SELECTION_FLAGS], None,
       {"200": reply("Successfully retrieved acquisition information", "AcquisitionDetails"),
        "400": reply("No acquisition with the given name"), "503": REPLY_503}),
    Op("get", "/acq/show-all", "show_all", "acquisition", "Fetch details for all acquisitions.",
       "Fetch details for all acquisitions.", SELECTION_FLAGS, None,
       {"200": reply("Successfully retrieved acquisition information", "AllAcquisitionDetails"),
        "500": Maybe(reply(ANY_TEXT)), "503": REPLY_503}),
    Op("get", "/acq/event", "event", "acquisition", "Fetch an event from an acquisition.",
       "Fetch an event from an acquisition.\n\nGets a single event from an acquisition as raw binary.",
       [query("acquisition", STRING, "Name of the acquisition."),
        query("index", WORD, "Index of the event within the acquisition.")], None,
       {"200": reply("Successfully retrieved acquisition information"),
        "400": reply("No acquisition with the given name, or the index is out of bounds."),
        "503": REPLY_503}),
    Op("get", "/acq/misc-data", "misc_data", "acquisition", "Get misc data from an acquisition",
       "Get misc data from an acquisition", MISC_DATA_LOCATOR, None,
       {"200": reply("Successfully retrieved misc data"), "400": MISC_DATA_REPLY_400,
        "500": reply("Server failed to read misc data"), "503": REPLY_503}),
    Op("put", "/acq/misc-data", "set_misc_data", "acquisition", "Set misc data for an acquisition",
       "Set misc data for an acquisition", MISC_DATA_LOCATOR,
       {"description": "Raw misc data", "required": True,
        "content": {"application/octet-stream": {"schema": {"type": "string", "format": "binary"}}}},
       {"200": reply("Successfully set misc data"), "400": MISC_DATA_REPLY_400,
        "500": reply("Server failed to write misc data"), "503": REPLY_503,
        "507": reply("The item would leave less free space than the store keeps for events")}),
    Op("put", "/board/raw", "write", "board", "Send non-read command(s) to the board.",
       "Send non-read command(s) to the board.\n\nSends one or more commands which are not \"read\" commands.\n"
       "This will write the commands to the board as quickly as possible,\nin the same order that the commands "
       "are given.\n\nSending a \"read\" command using this method is discouraged, since it\nmay misalign the "
       "responses for true read commands for the ASIC since\nthey do not support command IDs.",
       [], json_body("DataPackages"),
       {"200": reply("Data written successfully"), "409": reply("No board connection"),
        "500": reply("Server failed to write data")}),
    Op("get", "/board/raw", "read", "board", "Read register(s) on the board",
       "Read register(s) on the board\n\nSends one or more \"read\" commands to the board, awaits the responses,\n"
       "and returns them as part of the response. If successful, the responses\nare guaranteed to be in the same "
       "order as the corresponding commands.\n\nThe commands and answers are both hex strings.",
       [], json_body("DataPackages"),
       {"200": reply("Read data successfully", "DataPackages"),
        "408": reply("Board did not send a response in time"), "409": reply("No board connection"),
        "500": reply("Server failed to read data")}),
    Op("put", "/server/data-format", "set_packager_configuration", "config", ANY_TEXT,
       SummaryThen("\n\nSetting the stop words will also (re)start the packager."),
       [query("model", STRING, "Board model"), query("events", STRING, "Hex-encoded stop word for events."),
        query("answers", STRING, "Hex-encoded stop word for answers.")], None,
       {"200": reply("Set stop words successfully"), "400": reply("Stop words were not valid hex")}),
    Op("put", "/server/shutdown", "shutdown", "config", "Shut down the server.", "Shut down the server.",
       [], None, {"200": reply(ANY_TEXT)}),
    Op("get", "/server/debug-info", "debug_info", "config", "Get debug information", "Get debug information",
       [], None, {"200": reply("Successfully retrieved system info", "SystemInfo"),
                  "500": reply("Failed to retrieve system info"), "503": REPLY_503}),
    Op("put", "/connection/udp", "connect_udp", "connection", "Connect to a board over UDP.",
       "Connect to a board over UDP.\n\nThis will disconnect any open connection before attempting to connect.",
       [query("board", STRING, "Socket address which the board receives data on." + ADDRESS_FORMAT),
        query("receiver", STRING, "Socket address which the board sends data to." + ADDRESS_FORMAT)], None,
       {"200": reply("Successfully connected"),
        "400": reply("Connection could not be established due to invalid addresses")}),
    Op("put", "/connection/serial", "configure_serial", "connection", "Connect to a board over a serial port.",
       configure_text("Connect to a board over a serial port.", "port"),
       [optional("port", STRING, "The serial port. If specified, this will close and reopen the connection."),
        optional("baud_rate", INT32, BAUD_RATE_TEXT), optional("rts_cts", INT32, RTS_CTS_TEXT),
        optional("timeout_ms", WORD,
                 "Timeout in milliseconds for I/O operations. If provided, this will adjust\nthe timeout.")],
       None, CONNECT_REPLIES),
    Op("put", "/connection/d2xx", "configure_d2xx", "connection", "Connect to a board through D2XX.",
       configure_text("Connect to a board through D2XX.", "serial_number"),
       [optional("serial_number", STRING, SERIAL_NUMBER_TEXT), optional("baud_rate", INT32, BAUD_RATE_TEXT),
        optional("rts_cts", INT32, RTS_CTS_TEXT), optional("timeouts", TIMEOUTS, TIMEOUTS_TEXT)],
       None, CONNECT_REPLIES),
    Op("put", "/connection/d3xx", "connect_d3xx", "connection", ANY_TEXT, ANY_TEXT,
       [optional("serial_number", STRING, SERIAL_NUMBER_TEXT), optional("timeouts", TIMEOUTS, TIMEOUTS_TEXT)],
       None, CONNECT_REPLIES),
    Op("put", "/connection/disconnect", "disconnect", "connection", "Disconnect any open connection.",
       "Disconnect any open connection.", [], None,
       {"200": reply("Successfully disconnected"), "500": reply("Server failed to disconnect")}),
    Op("put", "/connection/clear", "clear_buffers", "connection",
       "Clear input and output buffers for the current connection.",
       "Clear input and output buffers for the current connection.", [], None,
       {"200": reply("Successfully cleared buffers"), "409": reply("There is no connection"),
        "500": reply("Server failed to clear buffers")}),
    Op("get", "/connection/info", "connection_info", "connection", "Get information about the current connection.",
       "Get information about the current connection.", [], None,
       {"200": reply("Successfully fetched connection details", "ConnectionInfoResponse"),
        "500": reply("Server failed to fetch connection details")}),
    Op("get", "/connection/list", "list_connections", "connection", "List all devices connected to the system.",
       "List all devices connected to the system.\n\nIncludes the currently device, if connected.", [], None,
       {"200": reply("Successfully listed devices", "DeviceList"), "500": reply("Server failed to list devices")}),
]


def expected_operation(op, actual):
    description = op.description
    if isinstance(description, SummaryThen):
        description = f"{actual.get('summary')}{description.rest}"
    operation = {"tags": [op.tag], "summary": op.summary, "description": description,
                 "operationId": op.operation_id, "responses": op.responses}
    if op.parameters:
        operation["parameters"] = op.parameters
    if op.body:
        operation["requestBody"] = op.body
    return operation


# ---- The 19 component schemas ---------------------------------------------------------------------------

OPTIONAL_TEXT = nullable(STRING)
OPTIONAL_WORD = nullable(WORD)
MAYBE_TEXT = Maybe(ANY_TEXT)


def free_object(properties):
    """An object whose member descriptions and required list are the implementer's to word and choose."""
    return {"type": "object", "description": MAYBE_TEXT, "required": Maybe(Anything()),
            "properties": {name: {**schema, "description": MAYBE_TEXT} for name, schema in properties.items()}}


REAL = {"type": "number", "format": Maybe("float")}

SCHEMAS = {
    "AcquisitionMetadata": obj(
        "Schema for acquisition metadata.",
        {"metadata": described(STRING, "Metadata for an acquisition, expected to be YAML-encoded.")},
        ["metadata"]),
    "OutputAcquisition": obj(
        "Schema/parameter model representing a target acquisition.",
        {"name": described(OPTIONAL_TEXT, OUTPUT_NAME_TEXT)}),
    "AcquisitionDetails": obj(
        "Schema for information regarding an acquisition.",
        {"chunk_count": OPTIONAL_WORD, "len": OPTIONAL_WORD, "metadata": OPTIONAL_TEXT, "path": OPTIONAL_TEXT,
         "total_size": OPTIONAL_WORD}),
    "AllAcquisitionDetails": {
        "allOf": [{"type": "object", "additionalProperties": ref("AcquisitionDetails")}, {"type": "object"}],
        "description": "Schema for information about all acquisitions."},
    "AcquisitionList": obj(
        "Schema for listing acquisition names.",
        {"acquisitions": array(STRING, description="Names of available acquisitions in the root directory of "
                                                   "the server.")},
        ["acquisitions"]),
    "DataPackages": obj(
        "Schema for hex-encoded data packages.\n\nCan be used for commands, answers, and events.",
        {"packages": array(STRING, description="Hex-encoded data packages")}, ["packages"]),
    "DeviceList": obj(
        "Schema for listing available devices.",
        {"devices": array(ref("DeviceListEntry"), description="Vector of available devices.")}, ["devices"]),
    "ConnectionInfoResponse": obj(
        "Schema representing information about the current connection.",
        {"connected": described(BOOLEAN, "Indicates whether or not there is an open connection."),
         "connection_info": nullable({"allOf": [ref("ConnectionInfo")]}),
         "connection_type": described(OPTIONAL_TEXT, "Indicates the type of connection, if one exists.\n\n"
                                                     "Values are `\"udp\"`, `\"serial\"`, and `\"d2xx\"`.")},
        ["connected"]),
    "DeviceListEntry": {"oneOf": [
        {"type": "object", "required": ["Serial"], "properties": {"Serial": {
            "type": "object", "description": "Represents a serial device.", "required": ["port"],
            "properties": {"port": STRING}}}},
        {"type": "object", "required": ["D2xx"], "properties": {"D2xx": {
            "type": "object", "description": "Represents a D2XX device.",
            "required": ["serial_number", "index", "description"],
            "properties": {"com_port": nullable(INT32), "description": STRING, "index": WORD,
                           "serial_number": STRING}}}},
        {"type": "object", "required": ["D3xx"], "properties": {"D3xx": {
            "type": "object", "description": "Represents a D3XX device.",
            "required": ["serial_number", "description"],
            "properties": {"description": STRING, "serial_number": STRING}}}},
    ]},
    "ConnectionInfo": {
        "oneOf": [ref("UdpConnectionInfo"), ref("SerialConnectionInfo"), ref("D2xxConnectionInfo"),
                  ref("D3xxConnectionInfo")],
        "description": "Wrapper enum containing information about a connection."},
    "UdpConnectionInfo": obj(
        ANY_TEXT,
        {"board_ip": described(STRING, "The IP address of the board."),
         "board_port": described(INT32, "The port used for communication."),
         "receiver_ip": described(STRING, "The IP address which the board sends data to."),
         "receiver_port": described(INT32, "The port which the board sends data to.")},
        ["board_ip", "board_port", "receiver_ip", "receiver_port"]),
    "SerialConnectionInfo": obj(
        ANY_TEXT,
        {"baud_rate": described(INT32, "Baud rate of the connection."),
         "port": described(STRING, "The serial port."),
         "rts_cts": described(BOOLEAN, "Whether flow control is set to RTS/CTS.")},
        ["port", "baud_rate", "rts_cts"]),
    "D2xxConnectionInfo": obj(
        ANY_TEXT,
        {"baud_rate": described(INT32, "Baud rate of the connection"),
         "com_port": described(nullable(INT32), "Corresponding COM port if available."),
         "rts_cts": described(BOOLEAN, "Whether flow control is set to RTS/CTS."),
         "serial_number": described(STRING, "Serial number of the device.")},
        ["serial_number", "baud_rate", "rts_cts"]),
    # Registered so that the reference from "ConnectionInfo" resolves: its
    # fields as the reply writes them, both always present.
    "D3xxConnectionInfo": {
        "type": "object", "description": MAYBE_TEXT, "required": ["serial_number", "description"],
        "properties": {"description": {**STRING, "description": MAYBE_TEXT},
                       "serial_number": {**STRING, "description": MAYBE_TEXT}}},
    "D2xxConfiguration": obj(
        "Parameter model for configuring D2XX connections.",
        {"baud_rate": described(nullable(INT32), BAUD_RATE_TEXT),
         "rts_cts": described(nullable(INT32), RTS_CTS_TEXT),
         "serial_number": described(OPTIONAL_TEXT, SERIAL_NUMBER_TEXT),
         "timeouts": nullable(TIMEOUTS)}),
    "D3xxConfiguration": obj(
        "Parameter model for configuring D3XX connections.",
        {"serial_number": described(OPTIONAL_TEXT, SERIAL_NUMBER_TEXT), "timeouts": nullable(TIMEOUTS)}),
    "D2xxTimeouts": obj(
        "Schema/parameter model for timeouts for a D2XX connection.",
        {"read_timeout_ms": described(WORD, "The read timeout in milliseconds."),
         "write_timeout_ms": described(WORD, "The write timeout in milliseconds.")},
        ["read_timeout_ms", "write_timeout_ms"]),
    "SystemInfo": obj(
        "Struct holding debug information about the server.",
        {"disk_usage": described(WORD, "The total disk usage in bytes.\n\nThis is the sum of the size of all "
                                       "acquisitions"),
         "system": ref("system.SystemInfo"),
         "working_dir": described(STRING, "The working directory of the server.")},
        ["system", "disk_usage", "working_dir"]),
    # Registered so that the reference from "SystemInfo" resolves: the snapshot
    # of the machine and the server process as the debug reply writes it.
    "system.SystemInfo": free_object({
        "name": OPTIONAL_TEXT, "kernel_version": OPTIONAL_TEXT, "os_version": OPTIONAL_TEXT,
        "host_name": OPTIONAL_TEXT,
        "disks": array(free_object({"name": STRING, "total_space": WORD, "available_space": WORD})),
        "cpus": array(free_object({"name": STRING, "brand": STRING, "vendor_id": STRING, "usage": REAL,
                                   "frequency": WORD})),
        "total_memory": WORD, "used_memory": WORD, "total_swap": WORD, "used_swap": WORD,
        "networks": {"type": "object",
                     "additionalProperties": free_object({"total_received": WORD, "total_transmitted": WORD})},
        "process": free_object({"name": STRING, "memory": WORD, "cpu_usage": REAL, "disk_bytes_written": WORD,
                                "disk_bytes_read": WORD, "run_time": WORD}),
        "up_time": WORD}),
}

METHOD_ORDER = ["get", "post", "put", "delete"]


# ---- Fixtures -------------------------------------------------------------------------------------------------

def unique_members(pairs):
    keys = [key for key, _ in pairs]
    duplicates = {key for key in keys if keys.count(key) > 1}
    assert not duplicates, f"members given twice: {sorted(duplicates)}"
    return dict(pairs)  # keeps the order in which they were written


@pytest.fixture(scope="module")
def served(tmp_path_factory):
    """The raw bytes of "/openapi.json", fetched twice, and the parsed document."""
    where = tmp_path_factory.mktemp("document")
    (where / "root").mkdir()
    live = LiveServer(where / "root", where / "data-home").start()
    try:
        first, second = live.get("/openapi.json"), live.get("/openapi.json")
    finally:
        assert live.stop() == 0
    assert first.status == 200 and first.headers["content-type"] == "application/json", first
    assert first.body == second.body, "every request writes out the same document"
    return first.body, json.loads(first.body, object_pairs_hook=unique_members)


@pytest.fixture(scope="module")
def document(served):
    return served[1]


def operations_of(document):
    return {(method, path) for path, item in document.get("paths", {}).items() for method in item}


# ---- The document ---------------------------------------------------------------------------------------------

def test_valid_openapi_by_the_pinned_validator(served, tmp_path):
    node = shutil.which("node")
    assert node, "node is missing: run scripts/install-deps.sh (make test installs it)"
    assert (REPO / "node_modules" / "@apidevtools" / "swagger-parser").is_dir(), \
        "the pinned validator is missing: run scripts/install-deps.sh (npm ci installs it)"

    def validate(text):
        path = tmp_path / "openapi.json"
        path.write_bytes(text)
        return subprocess.run([node, str(VALIDATOR), str(path)], cwd=REPO, capture_output=True, text=True,
                              timeout=120)

    done = validate(served[0])
    assert done.returncode == 0, done.stdout + done.stderr
    # The gate holds: a reference that resolves to nothing is refused.
    broken = json.loads(served[0])
    broken["components"]["schemas"]["DataPackages"]["properties"]["packages"]["items"] = ref("Nowhere")
    assert validate(json.dumps(broken).encode()).returncode != 0


def test_information_block_and_members(document):
    assert list(document) == ["openapi", "info", "paths", "components"]
    assert document["openapi"] == "3.0.3"
    assert not faults({"title": "kestrova_srv", "version": "0.2.8", "description": ANY_TEXT,
                       "license": {"name": ""}, "contact": {"name": ANY_TEXT, "email": ANY_TEXT}},
                      document["info"], "$/info")
    assert "\n" not in document["info"]["description"], "a one-line description"
    assert list(document["components"]) == ["schemas"]


def test_operations_and_schemas_are_the_tables(document):
    assert operations_of(document) == {(op.method, op.path) for op in OPERATIONS}
    assert len(OPERATIONS) == 24 and len({op.path for op in OPERATIONS}) == 20
    assert set(document["components"]["schemas"]) == set(SCHEMAS)
    assert len(SCHEMAS) == 19


@pytest.mark.parametrize("op", OPERATIONS, ids=[f"{op.method.upper()} {op.path}" for op in OPERATIONS])
def test_operation(document, op):
    actual = document["paths"].get(op.path, {}).get(op.method)
    assert actual is not None, f"{op.method.upper()} {op.path} is not documented"
    assert faults(expected_operation(op, actual), actual, f"{op.method} {op.path}") == []
    assert list(actual["responses"]) == [status for status in op.responses if status in actual["responses"]]


@pytest.mark.parametrize("name", SCHEMAS)
def test_schema(document, name):
    actual = document["components"]["schemas"].get(name)
    assert actual is not None, f"no schema {name}"
    assert faults(SCHEMAS[name], actual, name) == []


def byte_order(names):
    return sorted(names, key=lambda name: name.encode())


def test_written_in_its_fixed_order_without_empty_members(document):
    assert list(document["paths"]) == byte_order(document["paths"])
    for path, item in document["paths"].items():
        assert list(item) == [method for method in METHOD_ORDER if method in item], path
    assert list(document["components"]["schemas"]) == byte_order(document["components"]["schemas"])

    property_maps = 0

    def walk(value, where):
        nonlocal property_maps
        if isinstance(value, dict):
            for key, member in value.items():
                assert member is not None, f"{where}/{key} is null"
                if key == "properties" and isinstance(member, dict):
                    property_maps += 1
                    assert list(member) == byte_order(member), f"{where}/properties"
                walk(member, f"{where}/{key}")
        elif isinstance(value, list):
            for i, member in enumerate(value):
                walk(member, f"{where}/{i}")

    walk(document, "$")
    assert property_maps >= 20


def test_every_documented_operation_is_served(server, document):
    """The router answers each one (a refusal of missing input counts as an answer);
    only a path or method that it does not know gives 404 or 405. Shutting down last
    keeps the workers running for the others."""
    documented = sorted(operations_of(document) | {(op.method, op.path) for op in OPERATIONS},
                        key=lambda operation: operation == ("put", "/server/shutdown"))
    unserved = []
    for method, path in documented:
        reply = server.request(method.upper(), path)
        if reply.status in (404, 405):
            unserved.append(f"{method.upper()} {path}: {reply.status}")
    assert unserved == []


# ---- The documentation page in a browser ---------------------------------------------------------------------

class RenderedOperations(html.parser.HTMLParser):
    """The (method, path) of every operation block the page drew."""

    def __init__(self):
        super().__init__()
        self.found, self._method, self._in_method = [], None, False

    def handle_starttag(self, tag, attrs):
        attributes = dict(attrs)
        classes = (attributes.get("class") or "").split()
        if "opblock-summary-method" in classes:
            self._in_method = True
        elif "opblock-summary-path" in classes and self._method:
            self.found.append((self._method, attributes.get("data-path")))
            self._method = None

    def handle_data(self, data):
        if self._in_method:
            self._method = data.strip().lower()
            self._in_method = False


def test_documentation_page_renders_every_operation(server, tmp_path):
    url = f"http://127.0.0.1:{server.port}/api/"
    page = RenderedOperations()
    page.feed(chromium(url, "--dump-dom", budget_ms=8000))
    screenshot(url, artifacts_dir(tmp_path) / "api_docs.png", budget_ms=8000, size="1200,4000")
    assert sorted(page.found) == sorted((op.method, op.path) for op in OPERATIONS)
